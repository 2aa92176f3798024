#!/usr/bin/env bash
# Installs everything a fresh machine needs to build, test and benchmark kova.
# Idempotent: returns quickly when everything is present.
set -euo pipefail

APT_PACKAGES=(
  build-essential ninja-build pkg-config python3-venv
  libavcodec-dev libavformat-dev libavdevice-dev libavutil-dev libswscale-dev ffmpeg
  libopencv-dev libjpeg-dev
  libspdlog-dev libfmt-dev libgtest-dev
  darknet opencv-doc
  nlohmann-json3-dev libfaiss-dev libopenblas-dev ffmpeg-doc
  python3-gi gir1.2-gst-rtsp-server-1.0 gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly gstreamer1.0-libav
  nginx libnginx-mod-rtmp
)
PIP_PACKAGES=(
  "numpy" "pytest>=9" "pytest-timeout" "pybind11>=2.12" "scikit-build-core>=0.9" "cmake>=3.20" "ninja"
  "onnx" "onnxruntime" "opencv-python-headless" "scipy" "lap" "supervision>=0.26,<0.31"
  "av" "faiss-cpu" "openvino>=2026.5,<2026.6"
)

missing_apt=()
for pkg in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing_apt+=("$pkg")
done
if ((${#missing_apt[@]})); then
  echo "setup: installing Debian packages: ${missing_apt[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing_apt[@]}"
fi

if ! python3 - "${PIP_PACKAGES[@]}" <<'PY' 2>/dev/null
import sys
from importlib.metadata import version, PackageNotFoundError
try:
    from packaging.requirements import Requirement
except ImportError:
    from pip._vendor.packaging.requirements import Requirement
for spec in sys.argv[1:]:
    req = Requirement(spec)
    try:
        if not req.specifier.contains(version(req.name), prereleases=True):
            sys.exit(1)
    except PackageNotFoundError:
        sys.exit(1)
PY
then
  echo "setup: installing Python packages"
  python3 -m pip install -q "${PIP_PACKAGES[@]}"
fi
echo "setup: all dependencies present"
