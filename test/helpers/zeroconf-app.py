# A zeroconf application beside the tandem processes of a test host (Debian's
# python3-zeroconf, as Home Assistant uses it): it holds port 5353 as every
# such application does, may register a service of its own, and may browse,
# printing each instance name it lists.
#   zeroconf-app.py ADDRESS [--register INSTANCE TYPE PORT] [--browse TYPE]
import socket
import sys
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, Zeroconf


def main(argv):
    address = argv[0]
    zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
    if '--register' in argv:
        i = argv.index('--register')
        instance, type_, port = argv[i + 1], argv[i + 2], int(argv[i + 3])
        info = ServiceInfo(type_, f'{instance}.{type_}', addresses=[socket.inet_aton(address)], port=port,
                           properties={'app': 'zeroconf'}, server=f'{instance.lower()}-zc.local.')
        zc.register_service(info)
        print(f'registered {info.name}', flush=True)

    if '--browse' in argv:
        type_ = argv[argv.index('--browse') + 1]

        class Listener:
            def add_service(self, zc_, t, name):
                print(f'added {name}', flush=True)

            def remove_service(self, zc_, t, name):
                print(f'removed {name}', flush=True)

            def update_service(self, zc_, t, name):
                pass

        ServiceBrowser(zc, type_, Listener())
    print('ready', flush=True)
    try:
        while True:
            time.sleep(3600)
    finally:
        zc.close()


if __name__ == '__main__':
    main(sys.argv[1:])
