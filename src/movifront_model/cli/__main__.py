"""``python -m movifront_model.cli``: the movifront-model command."""
import sys

from . import main

if __name__ == "__main__":
    sys.exit(main())
