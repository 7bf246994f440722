// The exchange networks of the fast 5x5 median on bytes, which sorts each
// column of five once and then selects from the five sorted columns around
// every pixel. Sorting a column cannot change the median of the window,
// and knowing the order inside each column makes most exchanges of a
// general 25-entry network decidable in advance: the network below keeps
// only those that are not, 61 where the general one has 99.
#pragma once

#include "inverse_halftone_internal.h"

// Sorts five entries (a network of nine exchanges, the fewest there are).
inline constexpr Exchange sortFiveNetwork[9] = {
    {0, 1}, {3, 4}, {2, 4}, {2, 3}, {0, 3}, {0, 2}, {1, 4}, {1, 3}, {1, 2}};

// On a window whose entry 5 * c + r holds the r-th smallest sample of
// column c (columns and ranks counted from 0), leaves the median of the 25
// in entry sortedColumnsMedianEntry; on any other input it means nothing.
// Its first 43 exchanges sort the entries of each rank across the five
// columns (a sorted matrix stays sorted down its columns; the two of the
// 45 whose results nothing reads are left out), the other 18 are
// what a general median network still needs on such a matrix: an exchange
// dropped was one that never or always swapped, the latter by trading the
// names of its entries. Found by machine and proved by the tests on every
// input of zeros and ones with sorted columns (6^5 of them).
inline constexpr Exchange sortedColumnsMedianNetwork[61] = {
    {0, 5},   {15, 20}, {10, 20}, {10, 15}, {0, 15},  {5, 20},  {5, 15},  {1, 6},   {16, 21},
    {11, 21}, {11, 16}, {1, 16},  {1, 11},  {6, 21},  {6, 16},  {6, 11},  {2, 7},   {17, 22},
    {12, 22}, {12, 17}, {2, 17},  {2, 12},  {7, 22},  {7, 17},  {7, 12},  {3, 8},   {18, 23},
    {13, 23}, {13, 18}, {3, 18},  {3, 13},  {8, 23},  {8, 18},  {8, 13},  {4, 9},   {19, 24},
    {14, 24}, {14, 19}, {4, 19},  {4, 14},  {9, 24},  {9, 19},  {9, 14},  {16, 9},  {20, 12},
    {13, 12}, {21, 8},  {16, 7},  {3, 20},  {6, 20},  {4, 13},  {11, 4},  {21, 17}, {21, 15},
    {4, 15},  {7, 15},  {7, 4},   {13, 17}, {15, 20}, {13, 4},  {13, 15}};
inline constexpr int sortedColumnsMedianEntry = 15;
