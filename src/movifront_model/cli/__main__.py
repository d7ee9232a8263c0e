"""``python -m movifront_model.cli``: the movifront-model command."""
import sys

from . import main

sys.exit(main())
