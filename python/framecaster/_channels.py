"""The user's channels as the SDK sees them, for scripts that look before they stream."""

import ctypes
from typing import List, NamedTuple

from ._errors import FramecasterError
from ._library import ChannelInfo, library

_VIEWS = {0: "none", 1: "listening", 2: "gone"}
_COMMANDS = {0: "none", 1: "start", 2: "render", 3: "stop", 255: "quit"}


class Channel(NamedTuple):
    """One channel: ``view`` is ``"listening"``, ``"gone"`` (it quit, or its process ended
    while a producer still holds the channel) or ``"none"``; ``producer`` whether a
    producer holds it; ``streaming`` whether it started a stream and has not stopped it,
    whose frames are then ``width`` × ``height`` pixels of ``bytes_per_pixel`` bytes;
    ``command`` the last command sent (``"none"``, ``"start"``, ``"render"``, ``"stop"``,
    ``"quit"``, or ``"other"``)."""
    channel: int
    view: str
    producer: bool
    streaming: bool
    width: int
    height: int
    bytes_per_pixel: int
    command: str


def channels() -> List[Channel]:
    """Every channel of this user in channel order, as ``framecast --list`` shows them. It
    only looks: it takes no channel and sends nothing."""
    sdk = library()
    count = ctypes.c_uint32()
    room = 16
    while True:
        infos = (ChannelInfo * room)()
        if sdk.fc_list_channels(infos, room, ctypes.byref(count)) != 0:
            raise FramecasterError(0, "list", "cannot list the channels", sdk.fc_thread_error())
        if count.value <= room:
            break
        room = count.value
    found = []
    for info in infos[:count.value]:
        producer = bool(info.producer)
        streaming = producer and info.command in (1, 2)
        found.append(Channel(info.channel, _VIEWS.get(info.view, "none"), producer, streaming,
                             info.width, info.height, info.bytes_per_pixel,
                             _COMMANDS.get(info.command, "other")))
    return found
