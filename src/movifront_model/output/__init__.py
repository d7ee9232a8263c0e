"""What a run leaves: its Dataset and netCDF file (``results``), checkpoints
(``checkpoint``) and figures (``plots``; matplotlib is imported only when a
figure is drawn)."""
