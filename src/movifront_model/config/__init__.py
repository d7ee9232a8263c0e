"""The run's config: one schema of every field (``schema``), and TOML in and
out, overrides and validation (``source``).

A field is named by its dotted key (``grid.n``, ``path.points``, ``main.D0``);
the same key serves the TOML file (``[grid]`` table, key ``n``), overrides
(``--set grid.n=401``), sweeps and fits. Every field has a default, a unit and
a doc string, and ``default_toml()`` prints them all as a valid TOML file.
"""
from .schema import (DAY, FIELDS, HEALTH_ACTIONS, RG, SCHEMA, SENSITIVITY_PARAMETERS, SPECIES_PREFIX, STEPS_MAX,
                     STEPS_MIN, TRACE_UNITS, Field, check_offset, check_path, hold_cool_points, is_node_key,
                     is_species_key, node_of, suggest)
from .source import (Config, default_toml, flatten, load_config, load_with_tables, looks_like_file, parse_override,
                     read_value, resolve_files, schema_markdown)

__all__ = ["DAY", "FIELDS", "HEALTH_ACTIONS", "RG", "SCHEMA", "SENSITIVITY_PARAMETERS", "SPECIES_PREFIX",
           "STEPS_MAX", "STEPS_MIN", "TRACE_UNITS", "Field", "check_offset", "check_path", "hold_cool_points",
           "is_node_key", "is_species_key", "node_of", "suggest", "Config", "default_toml", "flatten", "load_config",
           "load_with_tables",
           "looks_like_file", "parse_override", "read_value", "resolve_files", "schema_markdown"]
