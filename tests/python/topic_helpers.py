"""What the topic tests share: a store on a real SQLite file and a raw look at its rows."""

import sqlite3
import time

from tarvon._tarvon import VeZadad


def now_ms():
    return time.time_ns() // 1_000_000


def open_store(path, **options):
    return VeZadad(str(path), **options)


def rows(path, sql, *args):
    """The rows of `sql` read straight from the database file."""
    with sqlite3.connect(str(path)) as db:
        return db.execute(sql, args).fetchall()


def execute(path, sql, *args):
    with sqlite3.connect(str(path)) as db:
        db.execute(sql, args)


def messages(path, topic):
    """(id, payload, metadata, notes, expires_at) of the topic's log, oldest first."""
    return rows(path, "SELECT id, payload, metadata, notes, expires_at FROM topic_messages WHERE topic = ? "
                      "ORDER BY id", topic)
