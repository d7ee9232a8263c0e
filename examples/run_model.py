"""Solve a small tridiagonal system with movifront and print the result."""
import numpy as np

import movifront

lower = np.array([0.0, 1.0, 1.0])
diago = np.array([1.0, 2.0, 2.0])
upper = np.array([1.0, 1.0, 0.0])
sm = np.array([2.0, 4.0, 3.0])
x, nx2 = movifront.thomas_vecteurs(lower, diago, upper, sm)
print("x =", np.asarray(x), "nx2 =", nx2)
