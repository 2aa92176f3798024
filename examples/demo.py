"""The main job: open the emulated device and show what the library does."""
import kova

print(f"kova {kova.__version__}")
