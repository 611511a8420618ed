"""Command line of the web-service framework stand-in."""
import sys


def main(argv=None):
    raise SystemExit("tollmere: the serving command is not available yet")


if __name__ == "__main__":
    sys.exit(main())
