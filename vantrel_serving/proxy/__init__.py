"""Authenticating forwarding proxy."""
