#!/usr/bin/env bash
# Writes an Xcursor theme whose every cursor is a fully transparent 24x24
# image: DIR/orrery-invisible, with DIR/default and DIR/Adwaita pointing at it.
# With XCURSOR_PATH=DIR, cage (which loads the "default" theme) and Chromium
# (XCURSOR_THEME, or a GTK default of "Adwaita") both draw nothing.
#   invisible-cursors.sh DIR
set -euo pipefail
dir="${1:?usage: $0 DIR}"
theme="$dir/orrery-invisible"
mkdir -p "$theme/cursors"

le32() { printf '%b' "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)))"; }
size=24
image_type=$((0xfffd0002))
{
  # File header: magic, header size, version, one table-of-contents entry.
  printf 'Xcur'; le32 16; le32 $((0x10000)); le32 1
  # The entry: an image of nominal size 24 at byte 28.
  le32 "$image_type"; le32 "$size"; le32 28
  # Image chunk: header size, type, nominal size, version, width, height,
  # hot spot x and y, delay; then width*height transparent ARGB pixels.
  le32 36; le32 "$image_type"; le32 "$size"; le32 1
  le32 "$size"; le32 "$size"; le32 0; le32 0; le32 0
  head -c $((size * size * 4)) /dev/zero
} >"$theme/cursors/left_ptr"
chmod 644 "$theme/cursors/left_ptr"

# The X cursor-font names and the CSS names that toolkits ask for.
names=(default arrow top_left_arrow pointer hand hand1 hand2 pointing_hand
  text xterm ibeam vertical-text wait watch progress left_ptr_watch half-busy
  crosshair cross tcross cell plus help question_arrow whats_this context-menu
  copy alias dnd-copy dnd-link dnd-move dnd-none dnd-ask move fleur all-scroll
  size_all grab openhand grabbing closedhand not-allowed no-drop crossed_circle
  forbidden circle pirate X_cursor col-resize split_h sb_h_double_arrow
  h_double_arrow ew-resize size_hor row-resize split_v sb_v_double_arrow
  v_double_arrow ns-resize size_ver n-resize top_side s-resize bottom_side
  e-resize right_side w-resize left_side ne-resize top_right_corner nw-resize
  top_left_corner se-resize bottom_right_corner sw-resize bottom_left_corner
  nesw-resize fd_double_arrow size_bdiag nwse-resize bd_double_arrow size_fdiag
  zoom-in zoom-out center_ptr right_ptr sb_left_arrow sb_right_arrow
  sb_up_arrow sb_down_arrow draft dotbox draped_box target up_arrow)
for n in "${names[@]}"; do ln -sfn left_ptr "$theme/cursors/$n"; done

printf '[Icon Theme]\nName=orrery-invisible\nComment=Transparent cursors for the kiosk display\n' >"$theme/index.theme"
chmod 644 "$theme/index.theme"
ln -sfn orrery-invisible "$dir/default"
ln -sfn orrery-invisible "$dir/Adwaita"
