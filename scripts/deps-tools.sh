#!/usr/bin/env bash
# Background photographs for the hand renderer, taken from Debian packages:
# the example data of opencv-doc, the test images of python3-skimage, the
# nature photographs and a textured picture of mate-backgrounds, the
# photographs and textured wallpapers of plasma-workspace-wallpapers (one
# size of each), the wallpapers of ukui-wallpapers and gnome-backgrounds and
# the paper, canvas, rock, bark and fabric textures of krita-data. Each file
# is named <package>-<file>; the photographs of mate-backgrounds and
# ukui-wallpapers are the held-out part (tools/handrender/compose.cpp). The
# packages are downloaded and
# unpacked (not installed: python3-skimage would bring a whole scientific
# stack), and only photographs without people or hands in them are kept.
#
#   bash scripts/deps-tools.sh [DIR]     (default build-tools/photos)
#
# Prints the folder. Quick when the folder is complete already.
set -euo pipefail
cd "$(dirname "$0")/.."
dest="${1:-build-tools/photos}"
stamp="$dest/.complete-v3"
if [ -f "$stamp" ]; then echo "$dest"; exit 0; fi

# package|path inside it|files (photographs only: no people, hands, text or charts).
# A file given with a folder is named after its first folder.
sets=(
  "opencv-doc|usr/share/doc/opencv-doc/examples/data|aero1.jpg aero3.jpg aloeL.jpg apple.jpg baboon.jpg board.jpg box_in_scene.png building.jpg butterfly.jpg fruits.jpg graf1.png home.jpg leuvenA.jpg leuvenB.jpg orange.jpg rubberwhale1.png smarties.png squirrel_cls.jpg starry_night.jpg stuff.jpg"
  "python3-skimage|usr/lib/python3/dist-packages/skimage/data|brick.png chelsea.png coffee.png coins.png grass.png gravel.png motorcycle_left.png rocket.jpg"
  "mate-backgrounds|usr/share/backgrounds/mate/nature|Aqua.jpg Blinds.jpg Dune.jpg FreshFlower.jpg Garden.jpg GreenMeadow.jpg LadyBird.jpg RainDrops.jpg Storm.jpg TwoWings.jpg Wood.jpg YellowFlower.jpg"
  "mate-backgrounds|usr/share/backgrounds/mate/abstract|Elephants.jpg"
  "ukui-wallpapers|usr/share/backgrounds|2004default.jpg calla.png city.png desert.png firstgeneration.jpg fluent-color.png goldfish.png rhythm.jpg rollpaper.png string.jpg the-mouse.jpg"
  "gnome-backgrounds|usr/share/backgrounds/gnome|adwaita-d.webp adwaita-l.webp grid-d.webp grid-l.webp licorice-d.webp licorice-l.webp pixels-d.webp pixels-l.webp symbolic-d.webp symbolic-l.webp truchet-d.webp truchet-l.webp wood-d.webp wood-l.webp"
  "krita-data|usr/share/krita/patterns|01_canvas.png 02_rough-canvas.png 02b_WoofTissue.png 03_default-paper.png 04_paper-C-grain.png 05_paper-torchon.png 06_hard-grain.png 08_bump-relief.png 09_drawed_crosshatched.png 09b_drawed-CrossedLines.png 10_drawed_dotted.png 11_drawed_furry.png 12_drawed_vertical.png 13_drawed_swirl.png 14_texture-rock.png 15_texture-rockB.png 16_texture-woody.png 17_texture-melt.png 18_texture-bark.png 18b_WaveFlex.png 19_texture-crackle.png 20_texture-vegetal.png 21_texture-chainmail.png 22_texture-reptile.png 26_brush-marks.png Abstract_lines.png Rough_Paper.png Rough_Wall_With_Impasto.png Sand_fine.png"
  "plasma-workspace-wallpapers|usr/share/wallpapers|Altai/contents/images/5120x2880.png BytheWater/contents/images/1920x1080.jpg Canopee/contents/images/3840x2160.png Cascade/contents/images/3840x2160.png ColdRipple/contents/images/1920x1080.jpg ColorfulCups/contents/images/2560x1600.jpg DarkestHour/contents/images/1920x1080.jpg EveningGlow/contents/images/1920x1080.jpg FallenLeaf/contents/images/1920x1080.jpg Flow/contents/images/5120x2880.jpg Grey/contents/images/1920x1080.jpg Honeywave/contents/images/5120x2880.jpg Kite/contents/images/1920x1080.jpg OneStandsOut/contents/images/1920x1080.jpg Opal/contents/images/3840x2160.png Patak/contents/images/5120x2880.png Path/contents/images/1920x1080.jpg Shell/contents/images/5120x2880.jpg Volna/contents/images/5120x2880.jpg"
)

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# A new list starts from no pictures: files dropped from it must go (only
# pictures and stamps are removed, whatever else the folder holds stays).
mkdir -p "$dest"
find "$dest" -maxdepth 1 -type f \( -name '*.jpg' -o -name '*.png' -o -name '*.webp' \
  -o -name '.complete-*' \) -delete
updated=0
for entry in "${sets[@]}"; do
  IFS='|' read -r pkg path files <<<"$entry"
  (cd "$work" && apt-get download "$pkg" >/dev/null 2>&1) || {
    if [ $updated -eq 0 ]; then
      $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
      updated=1
    fi
    (cd "$work" && apt-get download "$pkg" >/dev/null)
  }
  mkdir -p "$work/x-$pkg"
  dpkg-deb -x "$work"/"${pkg}"_*.deb "$work/x-$pkg"
  for f in $files; do
    if [ -f "$work/x-$pkg/$path/$f" ]; then
      name="$f"
      [[ "$f" == */* ]] && name="${f%%/*}.${f##*.}"
      cp "$work/x-$pkg/$path/$f" "$dest/${pkg%%-*}-$name"
    else
      echo "deps-tools: $pkg has no $f" >&2
    fi
  done
  rm -f "$work"/"${pkg}"_*.deb
done
touch "$stamp"
echo "$dest"
