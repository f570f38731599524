// The filter sections against an independent oracle: scipy.signal.butter(2, ...) designs run by
// scipy.signal.lfilter (tests/data/dsp/butter_reference.txt, see gen_butter_reference.py next
// to it). Agreement to ~1e-9 shows the sections are the Butterworth filters they claim to be.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "data_handler/filter_qn.hpp"

using namespace qn::dsp;

namespace {

// One parsed reference line: filter kind, sample rate, first and second corner frequency, then the
// expected output samples.
struct Reference {
    std::string kind;
    double fs = 0, f1 = 0, f2 = 0;
    std::vector<double> output;
};

// Reads whitespace-separated tokens until the line is used up; a token std::stod cannot parse
// throws std::invalid_argument, which fails the test.
std::vector<double> read_values(std::istringstream& in) {
    std::vector<double> out;
    std::string token;
    while (in >> token) out.push_back(std::stod(token));
    return out;
}

}  // namespace

TEST(ButterReference, SectionsAgreeWithScipy) {
    std::ifstream file(std::string(QN_TEST_DATA_DIR) + "/dsp/butter_reference.txt");
    ASSERT_TRUE(file) << "missing butter_reference.txt";
    std::vector<double> input;
    std::vector<Reference> refs;
    std::string line;
    while (std::getline(file, line)) {
        // Blank lines and lines starting with '#' carry no data.
        if (line.empty() || line[0] == '#') continue;
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        // The "input" line is the one signal every reference design filters; a second such line
        // would replace the first.
        if (kind == "input") {
            input = read_values(in);
            continue;
        }
        Reference r;
        r.kind = kind;
        in >> r.fs >> r.f1 >> r.f2;
        r.output = read_values(in);
        refs.push_back(std::move(r));
    }
    // These counts pin the data file's shape: a regenerated file with fewer samples or designs
    // fails here instead of quietly testing less.
    ASSERT_EQ(input.size(), 300u);
    ASSERT_EQ(refs.size(), 9u);

    for (const auto& r : refs) {
        std::vector<double> got;
        // Each reference builds a fresh filter, so no state from an earlier design leaks into the
        // next output.
        if (r.kind == "lowpass") got = LowPassFilter(r.fs, r.f1).filter_to_vec(input);
        else if (r.kind == "highpass") got = HighPassFilter(r.fs, r.f1).filter_to_vec(input);
        else if (r.kind == "bandpass") got = BandPassFilter(r.fs, r.f1, r.f2).filter_to_vec(input);
        else if (r.kind == "bandstop") got = BandStopFilter(r.fs, r.f1, r.f2).filter_to_vec(input);
        else FAIL() << "unknown kind " << r.kind;
        ASSERT_EQ(got.size(), r.output.size()) << r.kind;
        double worst = 0;
        // The largest absolute difference over all samples is the one figure held to 1e-9.
        for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - r.output[i]));
        EXPECT_LT(worst, 1e-9) << r.kind << " " << r.fs << " " << r.f1 << " " << r.f2;
    }
}
