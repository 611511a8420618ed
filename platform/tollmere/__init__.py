"""Stand-in for the outside web-service framework: the few names the service uses."""
from fastapi import APIRouter, Depends, Path, Query, UploadFile

__all__ = ["APIRouter", "Depends", "Path", "Query", "UploadFile"]
