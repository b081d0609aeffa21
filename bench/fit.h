// The least-squares line of the benchmarks that fit one.
#ifndef RUXO_BENCH_FIT_H
#define RUXO_BENCH_FIT_H

#include <cstddef>
#include <vector>

// y = meanY + slope * (x - meanX).
struct FittedLine {
    double meanX = 0, meanY = 0, slope = 0;
    double At(double x) const { return meanY + slope * (x - meanX); }
};

// The least-squares line of y against x (the same length); its slope is
// `flatSlope` when x does not vary.
inline FittedLine LeastSquaresLine(const std::vector<double> &x, const std::vector<double> &y,
                                   double flatSlope)
{
    FittedLine line;
    const size_t n = x.size();
    if (n == 0)
        return line;
    for (size_t k = 0; k < n; k++)
        line.meanX += x[k] / (double)n, line.meanY += y[k] / (double)n;
    double sxx = 0, sxy = 0;
    for (size_t k = 0; k < n; k++)
        sxx += (x[k] - line.meanX) * (x[k] - line.meanX), sxy += (x[k] - line.meanX) * (y[k] - line.meanY);
    line.slope = sxx > 0 ? sxy / sxx : flatSlope;
    return line;
}

#endif
