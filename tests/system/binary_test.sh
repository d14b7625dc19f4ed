#!/usr/bin/env bash
echo "pending"
exit 77
