#!/usr/bin/env bash
# Placeholder until the tmux harness lands.
exit 0
