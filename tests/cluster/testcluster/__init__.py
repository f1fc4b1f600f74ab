"""A local Kubernetes API server for tests."""
