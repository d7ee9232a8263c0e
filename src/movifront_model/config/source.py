"""Configs in and out: a TOML file, a dict or overrides become a validated Config.

``load_config`` starts from every field's default, takes a TOML file, a dict
or a Config, applies overrides on top (``--set grid.n=401``) and checks every
field against the schema; ``Config.to_toml()`` writes a config back, and
``default_toml()`` prints every field as a valid TOML file with its unit and
doc.

Relative file names in a config (``path.file``, a ``properties`` file) are
made absolute when the config is loaded: against the folder of the TOML file
it came from, or the current folder for a dict or an override.
"""
import json
import math
import os
import re

from ..compat import tomllib
from ..errors import ConfigError
from .schema import (SCHEMA, Field, check_field, check_known, check_node_key, check_species_value, check_together,
                     is_node_key, is_species_key, node_of, suggest, toml_value)


_BARE_KEY = re.compile(r"[A-Za-z0-9_-]+")


def flatten(source, prefix=""):
    """Nested tables as one {dotted key: value} dict."""
    out = {}
    for k, value in source.items():
        if not isinstance(k, str):
            raise ConfigError("config key %r: keys must be strings" % (k,))
        key = prefix + k
        if isinstance(value, dict):
            out.update(flatten(value, key + "."))
        else:
            out[key] = value
    return out


def parse_override(text):
    """(key, value) of a "KEY=VALUE" override: VALUE read as TOML, a bare word that is not TOML as a string."""
    if not isinstance(text, str) or "=" not in text:
        raise ConfigError("override %r: expected KEY=VALUE, e.g. grid.n=401" % (text,))
    key, raw = text.split("=", 1)
    return key.strip(), read_value(raw)


def read_value(text):
    """A value written as TOML; a bare word that is not TOML is a string."""
    text = text.strip()
    try:
        return tomllib.loads("v = " + text)["v"]
    except tomllib.TOMLDecodeError:
        return text
    except RecursionError:
        raise ConfigError("%s: the value's arrays or tables nest too deeply to read" % text[:40]) from None


def resolve_files(values, base):
    """Relative file names made absolute against base."""
    # A value that is no string is left for the schema to refuse.
    f = values.get("path.file")
    if f and isinstance(f, str) and not os.path.isabs(f):
        values["path.file"] = os.path.normpath(os.path.join(base, f))
    p = values.get("properties")
    if p and isinstance(p, str) and looks_like_file(p) and not os.path.isabs(p):
        values["properties"] = os.path.normpath(os.path.join(base, p))


def looks_like_file(name):
    """Whether a properties entry names a file (ends in .py or has a folder) rather than a module."""
    return name.endswith(".py") or "/" in name or os.sep in name


class Config:
    """A complete, validated, immutable run config.

    ``cfg["grid.n"]`` reads a field, ``cfg.replace({...})`` makes a validated
    copy with fields changed, ``to_toml()`` writes it (it loads back to an
    equal Config), ``to_dict()`` gives it as nested plain dicts.
    """

    schema = SCHEMA

    def __init__(self, values):
        self._values = {k: _freeze(values[k]) for k in SCHEMA}
        # The property set's law parameters the config sets (species.NAME...).
        self._species = {k: float(values[k]) for k in sorted(values) if is_species_key(k)}

    def __getitem__(self, key):
        if is_species_key(key) and key in self._species:
            return self._species[key]
        if is_node_key(key) and self._values["path.kind"] == "nodes":
            k, column = node_of(key)
            if k < len(self._values["path.nodes"]):
                return self._values["path.nodes"][k][column]
        try:
            return _thaw(self._values[key])
        except KeyError:
            raise KeyError("unknown config key %r%s" % (key, suggest(key, list(SCHEMA)))) from None

    def get(self, key, default=None):
        """The field's value, or default for a key the schema does not have."""
        try:
            return self[key] if key in self._values or key in self._species or is_node_key(key) else default
        except KeyError:
            return default

    def keys(self):
        """All dotted keys, in schema order, then the law parameters set."""
        return list(SCHEMA) + list(self._species)

    def species_parameters(self):
        """The property set's law parameters this config sets, {dotted key: value}."""
        return dict(self._species)

    def replace(self, changes):
        """A new Config with the given {dotted key: value} changes, validated."""
        return load_config(self, changes)

    def to_dict(self):
        """The config as nested plain dicts (tables per section)."""
        out = {}
        for key in self.keys():
            node = out
            *sections, name = key.split(".")
            for s in sections:
                node = node.setdefault(s, {})
            node[name] = self[key]
        return out

    def to_toml(self, comments=False):
        """The config as TOML text; with comments, each field's unit and doc above it."""
        return _to_toml(self, comments)

    def __eq__(self, other):
        return isinstance(other, Config) and self._values == other._values and self._species == other._species

    def __hash__(self):
        return hash((tuple(self._values.items()), tuple(self._species.items())))

    def __repr__(self):
        changed = {k: self[k] for k in SCHEMA if self._values[k] != _freeze(SCHEMA[k].default)}
        return "Config(%r)" % (changed,)


def _freeze(v):
    return tuple(_freeze(x) for x in v) if isinstance(v, (list, tuple)) else v


def _thaw(v):
    return [_thaw(x) for x in v] if isinstance(v, tuple) else v


def load_config(source=None, overrides=None):
    """A validated Config from the default (None), a TOML file path, a dict or a Config.

    overrides: a mapping {dotted key: value} or a list of "key=VALUE" strings
    (VALUE read as TOML; a bare word that is not TOML is a string), applied
    on top. Raises ConfigError naming the field, its value and what is allowed.
    """
    values = {k: f.default for k, f in SCHEMA.items()}
    given = {}
    base = os.getcwd()
    if isinstance(source, Config):
        given = dict(source._values)
        given.update(source._species)
    elif isinstance(source, dict):
        given = flatten(source)
    elif isinstance(source, (str, os.PathLike)):
        path = os.fspath(source)
        try:
            with open(path, "rb") as fh:
                given = flatten(tomllib.load(fh))
        except OSError as e:
            raise ConfigError("config file %s: %s" % (path, e.strerror or e)) from None
        except tomllib.TOMLDecodeError as e:
            raise ConfigError("config file %s: not valid TOML (%s)" % (path, e)) from None
        except UnicodeDecodeError as e:
            raise ConfigError("config file %s: not UTF-8 text (byte 0x%02x at %d); TOML files are UTF-8"
                              % (path, e.object[e.start], e.start)) from None
        except RecursionError:
            raise ConfigError("config file %s: its arrays or tables nest too deeply to read" % path) from None
        base = os.path.dirname(os.path.abspath(path))
    elif source is not None:
        raise ConfigError("config source %r: expected None, a file path, a dict or a Config" % (source,))
    check_known(given)
    resolve_files(given, base)
    values.update(given)

    if overrides:
        items = overrides.items() if isinstance(overrides, dict) else [parse_override(t) for t in overrides]
        changes = dict(items)
        check_known(changes)
        resolve_files(changes, os.getcwd())
        values.update(changes)

    checked = {k: check_field(SCHEMA[k], values[k]) for k in SCHEMA}
    nodes = [k for k in values if is_node_key(k)]
    if nodes:
        # Node keys set entries of path.nodes, in the order given; the table
        # is then checked again as a whole (times still increasing).
        table = [list(p) for p in checked["path.nodes"]]
        for key in nodes:
            check_node_key(key, checked)
            value = values[key]
            if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
                raise ConfigError("%s = %r: expected a finite number" % (key, value))
            k, column = node_of(key)
            table[k][column] = float(value)
        try:
            checked["path.nodes"] = check_field(SCHEMA["path.nodes"], table)
        except ConfigError as e:
            raise ConfigError("%s set: %s" % (", ".join(nodes), e)) from None
    check_together(checked)
    for k in values:
        if is_species_key(k):
            checked[k] = check_species_value(k, values[k])
    return Config(checked)




def load_with_tables(source, readers, overrides=None):
    """(Config, {name: its reader's result}) from anything load_config takes,
    where a TOML file or a dict may also hold tables that are no config
    fields: a study's own, as a sweep's [sweep] or a fit's [priors] and
    [[data]].

    readers: {table name: reader(table, folder)}. Each table present (in a
    dict also as dotted keys "NAME.KEY") is taken out and handed to its
    reader, with the folder its file names are relative to (the config
    file's; the working folder for a dict), before the config is read, so a
    bad table is refused first. A table that is absent is not in the result.
    """
    folder = os.getcwd()
    tables = {}
    if isinstance(source, (str, os.PathLike)):
        try:
            with open(os.fspath(source), "rb") as fh:
                tree = tomllib.load(fh)
        except (OSError, UnicodeDecodeError, tomllib.TOMLDecodeError, RecursionError):
            tree = None  # load_config names what is wrong with the file
        if tree is not None and any(name in tree for name in readers):
            folder = os.path.dirname(os.path.abspath(os.fspath(source)))
            tables = _take_tables(tree, readers)
            source = flatten(tree)
            resolve_files(source, folder)
    elif isinstance(source, dict) and any(name in source or any(k.startswith(name + ".") for k in source)
                                          for name in readers):
        source = dict(source)
        tables = _take_tables(source, readers)
    made = {name: readers[name](table, folder) for name, table in tables.items()}
    return load_config(source, overrides), made


def _take_tables(tree, names):
    """The tables names takes out of a config tree (nested, or dotted keys)."""
    out = {}
    for name in names:
        present = name in tree
        table = tree.pop(name, None)
        for key in [k for k in tree if k.startswith(name + ".")]:
            present = True
            table = table if isinstance(table, dict) else {}
            table[key[len(name) + 1:]] = tree.pop(key)
        if present:
            out[name] = table
    return out


def _toml_key(part):
    """A key as TOML writes it: bare when it may be (letters, digits, _ and -),
    else quoted (a species named Eu2+, say)."""
    return part if _BARE_KEY.fullmatch(part) else json.dumps(part)


def _to_toml(cfg, comments):
    lines, section = [], None
    for key in cfg.keys():
        field = SCHEMA.get(key) or Field(key, None, "", "parameter of the property set's laws")
        *sections, name = (_toml_key(part) for part in key.split("."))
        sec = ".".join(sections)
        if sec != section:
            if sec:
                lines += ["", "[%s]" % sec]
            section = sec
        if comments:
            unit = " [%s]" % field.unit if field.unit else ""
            lines.append("# %s%s" % (field.doc, unit))
        lines.append("%s = %s" % (name, toml_value(cfg[key])))
    return "\n".join(lines) + "\n"


def default_toml():
    """The complete default config as TOML, every field with its doc and unit in a comment."""
    return Config({k: f.default for k, f in SCHEMA.items()}).to_toml(comments=True)


def schema_markdown():
    """The config reference as a Markdown table: key, default, unit, allowed values, meaning."""
    rows = ["| key | default | unit | allowed | meaning |", "|---|---|---|---|---|"]
    for key, f in SCHEMA.items():
        cells = ["`%s`" % key, "`%s`" % toml_value(f.default), f.unit, f.reference(), f.doc]
        rows.append("| " + " | ".join(c.replace("|", "\\|") for c in cells) + " |")
    return "\n".join(rows) + "\n"
