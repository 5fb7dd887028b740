"""Statistics the examples (and the reaction benchmark) print."""


def percentile(values, p):
    """The p-th percentile (0 to 100) of `values`, linearly interpolated
    between the two nearest ranks; NaN for no values."""
    if not values:
        return float("nan")
    s = sorted(values)
    k = (len(s) - 1) * p / 100.0
    lo = int(k)
    hi = min(lo + 1, len(s) - 1)
    return s[lo] + (s[hi] - s[lo]) * (k - lo)
