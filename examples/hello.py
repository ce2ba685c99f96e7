# A first job: prints to both streams and shows where it ran.
import platform
import sys

print("hello from a vellumark job")
print(f"python {platform.python_version()} on {platform.system()}")
print("squares:", [n * n for n in range(10)])
print("this line goes to stderr", file=sys.stderr)
