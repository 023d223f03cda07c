"""What every part of a sweep works with: the programs and tools, the
folders the runs start from, and the settings the runs are made in."""

import dataclasses
from typing import Optional

from .cases import SETTINGS


@dataclasses.dataclass(frozen=True)
class Context:
    build: str
    cli: str
    driver: str
    preload: str
    strace: Optional[str]
    openssl: Optional[str]
    timeout: int
    keep: bool = False
    runs: str = ""  # where each run's folder goes
    fuse: Optional[str] = None  # the mounted FUSE file system, where there is one
    settings: tuple = SETTINGS  # without those on FUSE where there is none
    templates: dict = dataclasses.field(default_factory=dict)  # {name: folder a run starts from}
    private_key: str = ""  # the pair the templates are encrypted for
    standin_key: str = ""  # what generate-keys gets instead of a new key, with the stand-in variant
