"""Demo: import the SDK and show what it offers."""
import logging

logging.basicConfig(level=logging.INFO, format="%(levelname)s %(name)s: %(message)s")

import vx_dodo_sdk  # noqa: E402  (the import logs the version line)


def main():
    print(f"vx_dodo_sdk exposes {len(vx_dodo_sdk.__all__)} names:")
    for name in vx_dodo_sdk.__all__:
        obj = getattr(vx_dodo_sdk, name)
        kind = "class" if isinstance(obj, type) else "function"
        print(f"  {kind:8} {name}{getattr(obj, '__text_signature__', None) or ''}")


if __name__ == "__main__":
    main()
