"""Analysis upload routes."""
