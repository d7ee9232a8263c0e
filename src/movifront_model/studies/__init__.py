"""What users do with runs: fits to measured traverses (``fit``) and sweeps
and ensembles on Dask (``sweep``). A study only calls the runner."""
