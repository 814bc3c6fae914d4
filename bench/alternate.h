#pragma once

// Runs the two sides of a comparison in the order that alternates with the
// run's number, so that neither always goes first (warm caches, a CPU
// clocking up).
template <typename A, typename B>
void alternately(int run, A&& a, B&& b) {
    if (run % 2 == 0) {
        a();
        b();
    } else {
        b();
        a();
    }
}
