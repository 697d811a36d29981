// Work shared among threads so that the answer is the same on any number of
// them: the blind solver's searches and the reference solver's sets of lines.

#pragma once

#include <cstddef>
#include <functional>

namespace parallel {

// The cores this process may run on (taskset, a container's share), not all
// the machine has, at most eight: past that the pieces get too few to share
// and more threads than cores only add tries that are thrown away.
int usableCores();

// fn(k) for every k below count, shared among at most `threads` threads, the
// caller one of them; the helpers take no signal (the command's cleanup runs
// on the thread that owns its files). Each fn(k) writes only what is its own,
// and what it computes does not depend on which thread ran it, so a caller
// that reads the results in the order of k gets the same answer for any
// number of threads. Called from inside fn, it shares among that piece's
// part of the threads: all of them when the pieces are fewer than the threads.
// The first exception thrown stops the rest and is thrown again here.
void eachIndex(std::size_t count, int threads, const std::function<void(std::size_t)>& fn);

// The threads eachIndex would share among here.
int threadsHere(int threads);

}  // namespace parallel
