"""The benchmark groups and their shared timing and reporting."""
