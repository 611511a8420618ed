from .base import BaseAnalysis
