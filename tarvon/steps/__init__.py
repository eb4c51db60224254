"""Durable steps: the parts of a task whose results survive retries and worker restarts."""
