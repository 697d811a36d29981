#pragma once
// The solvers' wirings as the command line's lists. A solver holds the data
// wiring as d[t], the source bit that output line t carries, and the address
// wiring as sigma[i], the output line that source line i is wired to; the
// lists are D(w-1) first and A(n-1) first, as convert reads them.

#include <span>
#include <vector>

std::vector<int> dataList(std::span<const int> d, int w);
std::vector<int> addressList(std::span<const int> sigma, int n);
