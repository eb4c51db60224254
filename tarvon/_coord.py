"""The coordination methods of `tarvon.Queue`: distributed locks, dashboard settings and the contract floor, schema
migration, periodic schedules, the dashboard audit trail and the published retention.

Each method hands its arguments unchanged to the method of the same name on the queue's engine (`VeZadad`), with
the engine's own parameters and defaults, so errors, defaults and results are the engine's; `tarvon.queue` gives
each the engine's docstring. `register_periodic` alone does more: see `Queue.register_periodic`.
"""

from __future__ import annotations

from typing import Any, Mapping, Optional


class QueueCoordination:
    """Mixin of `tarvon.Queue`: needs `self.engine`."""

    engine: Any

    # -- distributed locks ----------------------------------------------------------------------------------------

    def acquire_lock(self, /, lock_name: str, owner_id: str, ttl_ms: int = 30000) -> bool:
        return self.engine.acquire_lock(lock_name, owner_id, ttl_ms)  # type: ignore[no-any-return]

    def release_lock(self, /, lock_name: str, owner_id: str) -> bool:
        return self.engine.release_lock(lock_name, owner_id)  # type: ignore[no-any-return]

    def extend_lock(self, /, lock_name: str, owner_id: str, ttl_ms: int = 30000) -> bool:
        return self.engine.extend_lock(lock_name, owner_id, ttl_ms)  # type: ignore[no-any-return]

    def get_lock_info(self, /, lock_name: str) -> Optional[dict[str, Any]]:
        return self.engine.get_lock_info(lock_name)  # type: ignore[no-any-return]

    # -- dashboard settings, the contract floor, migrations ---------------------------------------------------------

    def get_setting(self, /, key: str) -> Optional[str]:
        return self.engine.get_setting(key)  # type: ignore[no-any-return]

    def set_setting(self, /, key: str, value: str) -> None:
        self.engine.set_setting(key, value)

    def set_setting_if(self, /, key: str, expected: Optional[str], value: str) -> bool:
        return self.engine.set_setting_if(key, expected, value)  # type: ignore[no-any-return]

    def delete_setting(self, /, key: str) -> bool:
        return self.engine.delete_setting(key)  # type: ignore[no-any-return]

    def list_settings(self, /) -> dict[str, str]:
        return self.engine.list_settings()  # type: ignore[no-any-return]

    def min_contract(self, /) -> int:
        return self.engine.min_contract()  # type: ignore[no-any-return]

    def set_min_contract(self, /, level: int) -> None:
        self.engine.set_min_contract(level)

    def migrate(self, /) -> dict[str, Any]:
        return self.engine.migrate()  # type: ignore[no-any-return]

    def is_migrated(self, /) -> bool:
        return self.engine.is_migrated()  # type: ignore[no-any-return]

    # -- periodic schedules (register_periodic is the queue's own) ----------------------------------------------------

    def list_periodic(self, /) -> list[dict[str, Any]]:
        return self.engine.list_periodic()  # type: ignore[no-any-return]

    def delete_periodic(self, /, name: str) -> bool:
        return self.engine.delete_periodic(name)  # type: ignore[no-any-return]

    def pause_periodic(self, /, name: str) -> bool:
        return self.engine.pause_periodic(name)  # type: ignore[no-any-return]

    def resume_periodic(self, /, name: str) -> bool:
        return self.engine.resume_periodic(name)  # type: ignore[no-any-return]

    # -- dashboard audit and retention ------------------------------------------------------------------------------

    def start_dashboard_audit(self, /, retention_days: int) -> None:
        self.engine.start_dashboard_audit(retention_days)

    def record_dashboard_action(self, /, method: str, path: str, status: int, username: Optional[str] = None) -> None:
        self.engine.record_dashboard_action(method, path, status, username)

    def close_dashboard_audit(self, /) -> None:
        self.engine.close_dashboard_audit()

    def effective_retention(self, /) -> Optional[str]:
        return self.engine.effective_retention()  # type: ignore[no-any-return]

    def dry_run_retention(self, /, retention: Optional[Mapping[str, int]] = None) -> str:
        return self.engine.dry_run_retention(retention)  # type: ignore[no-any-return]
