// The fax page as T.4 draws it: the width of a scan line, and the densities
// across and down. Pages are laid out at the real densities; files that hold
// a fax page (TIFF, PDF, PCX) carry the rounded figures every reader expects.
#pragma once

namespace kivo {

// A scan line: 1728 dots across 215 mm, 8 dots to a byte.
inline constexpr int scan_line_dots = 1728;
inline constexpr int scan_line_bytes = scan_line_dots / 8;

// Lines down: 3.85 a millimetre (standard) or 7.7 (fine), in lines per inch
// (97.79 and 195.58).
inline constexpr double standard_lines_per_inch = 3.85 * 25.4;
inline constexpr double fine_lines_per_inch = 7.7 * 25.4;

// The nominal densities a file gives for a fax page: 204 dots per inch
// across (8 a millimetre is 203.2), 98 or 196 lines per inch down.
inline constexpr int nominal_dots_per_inch = 204;
inline constexpr int nominal_standard_lines_per_inch = 98;
inline constexpr int nominal_fine_lines_per_inch = 196;

}  // namespace kivo
