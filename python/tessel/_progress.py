"""Text progress for long fits: a bar over the rounds, and one line per refit point."""

import sys


class ProgressBar:
    """Callable handed to the engine's ``fit(..., progress=...)``.

    verbose 1 draws a bar with the current noise modulation, training-set size and (with
    early stopping) the watched loss;
    verbose 2 also prints one line per refit point. Redraws only when the bar moves.
    """

    width = 30

    def __init__(self, verbose, stream=None):
        self.verbose = verbose
        self.stream = stream if stream is not None else sys.stderr
        self._last_filled = -1
        self._drawn = False

    def __call__(self, trees, n_rounds, noise_modulation, training_rows, refit, validation_loss=None):
        if refit and self.verbose >= 2:
            self._clear_line()
            print(
                f"refit after {trees} trees: noise modulation {noise_modulation:.3f}, "
                f"{training_rows} training rows",
                file=self.stream,
            )
            self._last_filled = -1
        filled = self.width * trees // max(n_rounds, 1)
        if filled == self._last_filled and trees != n_rounds:
            return
        self._last_filled = filled
        bar = "#" * filled + "." * (self.width - filled)
        self.stream.write(
            f"\r[{bar}] {trees}/{n_rounds} trees  noise {noise_modulation:.2f}  "
            f"rows {training_rows}"
            + ("" if validation_loss is None else f"  loss {validation_loss:.4g}")
        )
        self.stream.flush()
        self._drawn = True

    def _clear_line(self):
        if self._drawn:
            self.stream.write("\n")
            self._drawn = False

    def close(self):
        self._clear_line()
