"""Stand-in for the outside waveform package."""
