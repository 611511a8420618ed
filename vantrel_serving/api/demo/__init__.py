"""Demonstration router."""
