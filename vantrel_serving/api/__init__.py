"""Routers of the analysis service."""
