"""Loggers whose messages go out as one line each on standard error:

    2024-05-01 12:00:00,123 - vantrel.pipeline - INFO - [process_pipeline] - Processing file: a.npy

Every upload logs a handful of such lines; made the general way, each line
is a record object, a search of the call stack, a generic formatting pass
and a date formatted afresh, and the lines of one small upload cost about
as much server time as its analysis. A plain ``info(text)`` on a logger set
up here, as long as nothing has been added to or changed about it (other
handlers, filters, levels, a record factory, propagation, the date's
clock or form, the level's name), writes the same
line directly; anything else takes the general way, so handlers others
attach see every record as before.
"""
import logging
import sys
import time

FORMAT = "%(asctime)s - %(name)s - %(levelname)s - [%(funcName)s] - %(message)s"
_INFO = logging.INFO


class _LineLogger(logging.Logger):
    """A logger whose plain ``info(text)`` calls write their line directly while set up as made."""

    _line_handler = None
    _line_formatter = None
    _line_second = None  # (whole second, its date text) of the last direct line

    def info(self, msg, *args, **kwargs):
        handler = self._line_handler
        if (args or kwargs or type(msg) is not str or not self.isEnabledFor(_INFO)
                or self.propagate or self.filters or len(self.handlers) != 1
                or self.handlers[0] is not handler or handler.filters or handler.level > _INFO
                or handler.formatter is not self._line_formatter
                or handler.formatter.converter is not time.localtime
                or handler.formatter.default_msec_format != "%s,%03d"
                or logging.getLevelName(_INFO) != "INFO"
                or logging.getLogRecordFactory() is not logging.LogRecord):
            # Named the caller's caller: the frame of this method is not one of logging's own.
            kwargs["stacklevel"] = kwargs.get("stacklevel", 1) + 1
            super().info(msg, *args, **kwargs)
            return
        now = time.time_ns()
        second, nanoseconds = divmod(now, 1_000_000_000)
        cached = self._line_second
        if cached is None or cached[0] != second:
            cached = self._line_second = (second, time.strftime(logging.Formatter.default_time_format,
                                                                time.localtime(second)))
        line = (f"{cached[1]},{nanoseconds // 1_000_000:03d} - {self.name} - INFO - "
                f"[{sys._getframe(1).f_code.co_name}] - {msg}{handler.terminator}")
        handler.acquire()
        try:
            handler.stream.write(line)
            handler.flush()
        except RecursionError:
            raise
        except Exception:
            handler.handleError(self.makeRecord(self.name, _INFO, "(unknown file)", 0, msg, (), None))
        finally:
            handler.release()


def line_logger(name):
    """The logger ``name``, writing INFO and above as lines in ``FORMAT`` on standard error only."""
    logger = logging.getLogger(name)
    logger.__class__ = _LineLogger
    handler = logging.StreamHandler()
    handler.setFormatter(logging.Formatter(FORMAT))
    logger.addHandler(handler)
    logger.setLevel(_INFO)
    logger.propagate = False
    logger._line_handler, logger._line_formatter = handler, handler.formatter
    return logger
