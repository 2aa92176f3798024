"""Failure sweep scenarios of the engines: numpy process on a float and a quantised network with a mode
change, and MultiEngine over two devices."""
import numpy as np

import emu
import kova
from sweep_core import Scenario

X1 = np.arange(4, dtype=np.float32).reshape(1, 4)
X2 = np.arange(8, dtype=np.float32).reshape(2, 4) - 3
# Quarters fit the int8 scale 4 exactly, so the identity gives them back unchanged.
Q1 = np.arange(4, dtype=np.float32).reshape(1, 4) / 4 - 0.5
Q2 = np.arange(8, dtype=np.float32).reshape(2, 4) / 4 - 1


class EngineProcess(Scenario):
    """Step: numpy process growing an int8 input ([1, 4] to [2, 4], identity) and a float32 one (y = 2x + 1),
    a mode change of the int8 network (SYSI and back to SYSIO), and both at [1, 4] again. Report: an engine
    error or RuntimeError. Retry: the mode change back to SYSIO (a failed mode change keeps the mode before
    it), then the same calls give the right outputs."""

    reported = (kova.KovaEngineError, RuntimeError)

    def __init__(self, resources):
        super().__init__(resources)
        self.engine = kova.Engine(resources.engine_model(), 0, kova.SYSIO)
        self.process("f", X1, 2 * X1 + 1)
        self.process("q", Q1, Q1)

    def process(self, network, x, expected):
        np.testing.assert_array_equal(self.engine.process(network, {"x": x})["y"], expected)

    def step(self):
        self.process("q", Q2, Q2)
        self.process("f", X2, 2 * X2 + 1)
        self.engine.set_io_mode("q", kova.SYSI)
        self.engine.set_io_mode("q", kova.SYSIO)
        self.process("q", Q1, Q1)
        self.process("f", X1, 2 * X1 + 1)

    def retry(self):
        self.engine.set_io_mode("q", kova.SYSIO)
        self.step()


class MultiEngineProcess(Scenario):
    """Step: numpy process of 12 samples in batches of 4 over two devices (y = 2x + 1). Report: a tensor
    or engine error, or RuntimeError. Retry: the same call gives every sample right."""

    reported = (kova.KovaTensorError, kova.KovaEngineError, RuntimeError)
    SAMPLES = np.arange(12 * 3 * 2, dtype=np.float32).reshape(12, 3, 2)

    def __init__(self, resources):
        super().__init__(resources)
        emu.set_device_count(2)
        self.multi = kova.MultiEngine(resources.multi_engine_model(), [0, 1])
        self.step()

    def step(self):
        np.testing.assert_array_equal(self.multi.process({"x": self.SAMPLES})["y"], 2 * self.SAMPLES + 1)
