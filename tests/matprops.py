"""A small stand-in for the property module, in closed form.

Per trace species k (0 <= k < NTR), with T = Thj and x = xh2o:
    TraceDiff(T, x)  = (1 + k) * (1 + x) * exp(-T / (2 + k))
    DTraceDiff(T, x) = the T-derivative of TraceDiff
    Kdd(T)           = 0.3 + 0.1 * k * T + 0.05 * T**2
    DKdd(T)          = the T-derivative of Kdd
Every call returns a new float64 array, so scaling one in place never shows
in the next.
"""
import math

import numpy as np

NTR = 3


def TraceDiff(T, x):
    return np.array([(1 + k) * (1 + x) * math.exp(-T / (2 + k)) for k in range(NTR)])


def DTraceDiff(T, x):
    return np.array([-(1 + k) * (1 + x) / (2 + k) * math.exp(-T / (2 + k)) for k in range(NTR)])


def Kdd(T):
    return np.array([0.3 + 0.1 * k * T + 0.05 * T * T for k in range(NTR)])


def DKdd(T):
    return np.array([0.1 * k + 0.1 * T for k in range(NTR)])
