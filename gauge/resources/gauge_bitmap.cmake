# Writes the gauge's bitmap (resource 4096) as raw resource data: a 32 by 32,
# 8 bits per pixel device-independent bitmap with a grey-ramp palette whose
# entry 0 is black, every pixel index 0. Resource type 2 is RT_BITMAP.
function(kvo_write_gauge_bitmap_rc path)
  set(words "")
  # BITMAPINFOHEADER: size, width, height, planes, bit count, compression,
  # image size, resolution x and y, colours used, colours important.
  string(APPEND words "  40L, 32L, 32L, 1, 8, 0L, 1024L, 0L, 0L, 256L, 0L")
  foreach(i RANGE 0 255)
    math(EXPR rgb "(${i} << 16) | (${i} << 8) | ${i}" OUTPUT_FORMAT HEXADECIMAL)
    string(APPEND words ",\n  ${rgb}L")
  endforeach()
  # 32 rows of 32 one-byte pixels, 512 zero words.
  string(REPEAT ", 0" 512 pixels)
  string(APPEND words ",\n ${pixels}")
  file(CONFIGURE OUTPUT ${path} CONTENT "4096 2\nBEGIN\n${words}\nEND\n" @ONLY)
endfunction()
