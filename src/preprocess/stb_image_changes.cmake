# The changes the image decoder makes to its stb_image 2.30 (the copy in the
# dependency cache stays as released): a copy of the header with them is
# written into the build folder, which is what image_decoder.cpp compiles.
# Each change names the text it replaces and how often that text occurs; a
# header where either differs stops the configure, so that no change is ever
# silently lost. The hooks they call (kolvane_*) are defined in
# image_decoder.cpp before the header is included.
#
#   JPEG  - a marker segment it refuses after the frame ended its reading with
#           success, the planes it had not written yet handed back as pixels:
#           it is a failure, with the reason (a table segment whose tables do
#           not fill its length gets one);
#         - a restart interval not followed by a restart marker ended the scan
#           with success, its remaining blocks never written: a failure,
#           unless that interval ended the scan;
#         - a scan whose data ran out (the next marker came) before its last
#           block decoded the rest from zero bits: the bytes fed past the
#           data are counted, and a scan or interval that used any of them is
#           a failure;
#         - each scan is a step where a request to stop may end the decode
#           (when the decode has done enough work since it last looked).
#         - a progressive image's coefficients start from zero (taken zeroed):
#           a refinement scan before the first scan of a block's DC
#           coefficient read whatever the heap held.
#   PNG   - palette entries the file does not hold are opaque black (an index
#           past them read whatever the stack held: the previous decode's
#           palette);
#         - the fixed Huffman tables are built once per image, not once per
#           block (a run of empty fixed blocks rebuilt them every 10 bits);
#         - each deflate block is counted (more than the rows can need are a
#           failure) and is a step where a request to stop may end the
#           decode (when the decode has done enough work since it last
#           looked).
#   BMP   - palette entries the file does not hold are black (an index past
#           them read whatever the stack held).
#   GIF   - the decoder stops once the raster is full: a code's prefix chain
#           was walked whole for every code up to the end of the data, the
#           pixels long written;
#         - a raster whose codes end before its pixels do is a failure (its
#           missing pixels were left transparent);
#         - the image and its background are taken zeroed (calloc), not
#           set to zero: the background's pages stay untouched;
#         - every code is a step where a request to stop may end the decode
#           (when the decode has done enough work since it last looked: its
#           codes and the pixels they wrote).
# One change: `old` replaced by a marker (so that no replacement's text is
# replaced again), after checking that it occurs `expected` times; the markers
# become the new text at the end.
function(_kolvane_stb_change old new expected)
  string(LENGTH "${_stb_text}" before)
  string(REPLACE "${old}" "" without "${_stb_text}")
  string(LENGTH "${without}" after)
  string(LENGTH "${old}" size)
  math(EXPR found "(${before} - ${after}) / ${size}")
  if(NOT found EQUAL expected)
    message(FATAL_ERROR "stb_image in ${_stb_source}: '${old}' occurs ${found} times, not ${expected}: the "
                        "decoder's changes (src/preprocess/stb_image_changes.cmake) do not fit this header")
  endif()
  math(EXPR index "${_stb_changes} + 1")
  string(REPLACE "${old}" "@KOLVANE_CHANGE_${index}@" text "${_stb_text}")
  set(_stb_text "${text}" PARENT_SCOPE)
  set(_stb_changes ${index} PARENT_SCOPE)
  set(_stb_new_${index} "${new}" PARENT_SCOPE)
endfunction()

function(kolvane_changed_stb_image source destination)
  set(_stb_source "${source}")
  file(READ "${source}" _stb_text)
  set(_stb_changes 0)
  # JPEG: the marker segments after the frame.
  _kolvane_stb_change([=[if (!stbi__process_marker(j, m)) return 1;]=]
                      [=[if (!stbi__process_marker(j, m)) return 0;]=] 1)
  _kolvane_stb_change([=[return L==0;]=]
                      [=[return L==0 ? 1 : stbi__err("bad table length", "Corrupt JPEG");]=] 2)
  # JPEG: restart intervals; the interleaved loops name their sides as the others do.
  _kolvane_stb_change([=[int i,j,k,x,y;]=]
                      [=[int i,j,k,x,y; const int w = z->img_mcu_x, h = z->img_mcu_y;]=] 2)
  _kolvane_stb_change([=[if (!STBI__RESTART(z->marker)) return 1;]=]
                      [=[if (!STBI__RESTART(z->marker)) return i + 1 == w && j + 1 == h ? 1 : stbi__err("no restart marker", "Corrupt JPEG");]=] 4)
  # JPEG: scan data that runs out.
  _kolvane_stb_change([=[unsigned int b = j->nomore ? 0 : stbi__get8(j->s);]=]
                      [=[unsigned int b = j->nomore ? kolvane_jpeg_padding() : stbi__get8(j->s);]=] 1)
  _kolvane_stb_change([=[j->code_bits = 0;]=]
                      [=[kolvane_jpeg_interval_end(j->code_bits); j->code_bits = 0;]=] 1)
  _kolvane_stb_change([=[if (!stbi__parse_entropy_coded_data(j)) return 0;]=]
                      [=[if (!stbi__parse_entropy_coded_data(j)) return 0; if (!kolvane_jpeg_scan_whole(j->code_bits)) return stbi__err("scan data ends before its last block", "Corrupt JPEG");]=] 1)
  # JPEG: each scan a step.
  _kolvane_stb_change([=[if (stbi__SOS(m)) {]=] [=[if (stbi__SOS(m)) { kolvane_decode_step(int64_t{j->s->img_x} * j->s->img_y);]=] 1)
  # GIF: the raster.
  _kolvane_stb_change([=[stbi__out_gif_code(g, (stbi__uint16) code);]=]
                      [=[{ const stbi__int32 kx = g->cur_x, ky = g->cur_y; stbi__out_gif_code(g, (stbi__uint16) code); if (g->cur_y >= g->max_y) return g->out; kolvane_work += kolvane_gif_written(kx, ky, g->cur_x, g->cur_y); }]=] 1)
  _kolvane_stb_change([=[return g->out;]=]
                      [=[return g->cur_y >= g->max_y ? g->out : stbi__errpuc("raster ends before its pixels do", "Corrupt GIF");]=] 2)
  # JPEG: a progressive image's coefficients start from zero.
  _kolvane_stb_change([=[z->img_comp[i].raw_coeff = stbi__malloc_mad3(z->img_comp[i].w2, z->img_comp[i].h2, sizeof(short), 15);]=]
                      [=[z->img_comp[i].raw_coeff = stbi__mad3sizes_valid(z->img_comp[i].w2, z->img_comp[i].h2, sizeof(short), 15) ? kolvane_zeroed((std::size_t) z->img_comp[i].w2 * z->img_comp[i].h2 * sizeof(short) + 15) : NULL;]=] 1)
  # PNG: palette entries past those the file holds are opaque black.
  _kolvane_stb_change([=[stbi_uc palette[1024], pal_img_n=0;]=]
                      [=[stbi_uc palette[1024], pal_img_n=0; kolvane_black_palette(palette);]=] 1)
  # PNG: the fixed tables built once per image (while the tables hold them),
  # and each block a step.
  _kolvane_stb_change([=[int final, type;]=] [=[int final, type; int kolvane_fixed_tables = 0;]=] 1)
  _kolvane_stb_change([=[final = stbi__zreceive(a,1);]=]
                      [=[if (!kolvane_deflate_block()) return stbi__err("too many blocks", "Corrupt PNG"); final = stbi__zreceive(a,1);]=] 1)
  _kolvane_stb_change([=[if (!stbi__zbuild_huffman(&a->z_length  , stbi__zdefault_length  , STBI__ZNSYMS)) return 0;]=]
                      [=[if (!kolvane_fixed_tables && !stbi__zbuild_huffman(&a->z_length  , stbi__zdefault_length  , STBI__ZNSYMS)) return 0;]=] 1)
  _kolvane_stb_change([=[if (!stbi__zbuild_huffman(&a->z_distance, stbi__zdefault_distance,  32)) return 0;]=]
                      [=[if (!kolvane_fixed_tables && !stbi__zbuild_huffman(&a->z_distance, stbi__zdefault_distance,  32)) return 0; kolvane_fixed_tables = 1;]=] 1)
  _kolvane_stb_change([=[if (!stbi__compute_huffman_codes(a)) return 0;]=]
                      [=[kolvane_fixed_tables = 0; if (!stbi__compute_huffman_codes(a)) return 0;]=] 1)
  # BMP: a palette index past the entries the file holds read the stack;
  # those entries are black.
  _kolvane_stb_change([=[stbi_uc pal[256][4];]=] [=[stbi_uc pal[256][4] = {};]=] 1)
  # GIF: the image and its background start as zeros: taken zeroed (calloc)
  # rather than set to zero, so that the background's pages, which a first
  # frame never writes, are never touched.
  _kolvane_stb_change([=[g->out = (stbi_uc *) stbi__malloc(4 * pcount);]=]
                      [=[g->out = (stbi_uc *) kolvane_zeroed(4 * pcount);]=] 1)
  _kolvane_stb_change([=[g->background = (stbi_uc *) stbi__malloc(4 * pcount);]=]
                      [=[g->background = (stbi_uc *) kolvane_zeroed(4 * pcount);]=] 1)
  _kolvane_stb_change([=[memset(g->out, 0x00, 4 * pcount);]=] "" 1)
  _kolvane_stb_change([=[memset(g->background, 0x00, 4 * pcount);]=] "" 1)
  # GIF: the raster's work, counted in a local and handed on every 4096 units.
  _kolvane_stb_change([=[stbi__int32 codesize, codemask, avail, oldcode, bits, valid_bits, clear;]=]
                      [=[stbi__int32 codesize, codemask, avail, oldcode, bits, valid_bits, clear; int64_t kolvane_work = 0;]=] 1)
  _kolvane_stb_change([=[stbi__int32 code = bits & codemask;]=]
                      [=[stbi__int32 code = bits & codemask; if (++kolvane_work >= 4096) kolvane_work = kolvane_gif_work(kolvane_work);]=] 1)
  foreach(index RANGE 1 ${_stb_changes})
    string(REPLACE "@KOLVANE_CHANGE_${index}@" "${_stb_new_${index}}" _stb_text "${_stb_text}")
  endforeach()
  # Written only when it differs, so that a configure does not rebuild the decoder.
  file(WRITE "${destination}.new" "${_stb_text}")
  file(COPY_FILE "${destination}.new" "${destination}" ONLY_IF_DIFFERENT)
  file(REMOVE "${destination}.new")
endfunction()
