"""HTTP service of vantrel: analysis routes, launcher and forwarding proxy."""
