"""The package's version, which is the project's: the build fails when they differ."""

__version__ = "1.1.0"
