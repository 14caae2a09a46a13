"""The base of the binding's exceptions, apart so that the library's loader can raise one."""


class FramecasterError(Exception):
    """A command on a channel failed.

    Attributes: ``channel``, the channel number; ``operation``, what was being done
    ("open", "start", "render", ...); ``reason``, the SDK's words for the result; and
    ``error``, the system error code where a system call failed, else 0.
    """

    def __init__(self, channel, operation, reason, error=0):
        self.channel = channel
        self.operation = operation
        self.reason = reason
        self.error = error
        message = f"channel {channel}: {operation}: {reason}"
        if error:
            message += f" (system error {error})"
        super().__init__(message)


class LibraryNotFound(FramecasterError, OSError):
    """The producer SDK's shared library could not be loaded from any place tried.

    ``channel`` is None, ``operation`` "load" and ``reason`` the message, which names each
    place tried.
    """

    def __init__(self, message):
        self.channel = None
        self.operation = "load"
        self.reason = message
        self.error = 0
        # The message stands alone: it names no channel.
        super(FramecasterError, self).__init__(message)
