"""Running coroutine tasks on an asyncio event loop inside the worker process."""
