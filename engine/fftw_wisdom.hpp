// FFTW's wisdom (the measured plans of this machine) to and from text, both precisions, under
// the planner lock: wisdom is planner state.
#ifndef AVGSPEC_ENGINE_FFTW_WISDOM_HPP
#define AVGSPEC_ENGINE_FFTW_WISDOM_HPP

#include <fftw3.h>

#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "fftw_planner.hpp"

namespace engine_detail {

template <class T>
struct wisdom_calls;

template <>
struct wisdom_calls<double> {
    static int import_text(const char* text) { return fftw_import_wisdom_from_string(text); }
    static void export_to(void (*put)(char, void*), void* data) { fftw_export_wisdom(put, data); }
};

template <>
struct wisdom_calls<float> {
    static int import_text(const char* text) { return fftwf_import_wisdom_from_string(text); }
    static void export_to(void (*put)(char, void*), void* data) { fftwf_export_wisdom(put, data); }
};

// Adds the wisdom in text to the process's; false when FFTW cannot read it (nothing is added).
template <class T>
bool import_wisdom(const char* text) {
    std::lock_guard<std::mutex> lock(planner_mutex());
    return wisdom_calls<T>::import_text(text) != 0;
}

// Written character by character into a string of our own, so no FFTW allocation crosses over;
// an exception must not unwind through FFTW's C frames, so a failed append is noted and thrown after.
template <class T>
std::string export_wisdom() {
    struct sink {
        std::string text;
        bool failed = false;
    } out;
    {
        std::lock_guard<std::mutex> lock(planner_mutex());
        wisdom_calls<T>::export_to(
            [](char c, void* data) {
                auto* s = static_cast<sink*>(data);
                if (s->failed) return;
                try {
                    s->text.push_back(c);
                } catch (...) {
                    s->failed = true;
                }
            },
            &out);
    }
    if (out.failed) throw std::bad_alloc();
    return std::move(out.text);
}

}  // namespace engine_detail

#endif
