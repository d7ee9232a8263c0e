"""``python -m movifront_model.cli``: the movifront-model command."""
import sys

from . import entry

if __name__ == "__main__":
    sys.exit(entry())
