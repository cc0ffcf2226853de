"""Benchmark suite of korvalixfunc: python -m bench."""
