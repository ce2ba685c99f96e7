// Checks that two js peers connect to each other over TCP and over WebSocket on 127.0.0.1.
// Exits 0 on success; prints what happened. Used by the interop ctest and by hand.
import { spawn } from 'node:child_process'
import { once } from 'node:events'
import { existsSync } from 'node:fs'
import { createInterface } from 'node:readline'

const here = new URL('.', import.meta.url).pathname
if (!existsSync(here + 'node_modules')) {
  console.log('SKIP: tests/interop/node_modules is missing (run scripts/setup)')
  process.exit(77)
}

function start (args) {
  const child = spawn(process.execPath, [here + 'peer.mjs', ...args], { stdio: ['pipe', 'pipe', 'inherit'] })
  const lines = createInterface({ input: child.stdout })
  const queue = []
  const waiters = []
  lines.on('line', (l) => {
    const obj = JSON.parse(l)
    if (waiters.length) waiters.shift()(obj)
    else queue.push(obj)
  })
  const next = () => queue.length ? Promise.resolve(queue.shift()) : new Promise((resolve) => waiters.push(resolve))
  return { child, next }
}

const timer = setTimeout(() => { console.error('timed out'); process.exit(1) }, 30000)
const listener = start([])
const info = await listener.next()
let failed = false
for (const proto of ['tcp', 'ws']) {
  const addr = info.addrs.find((a) => proto === 'ws' ? a.includes('/ws') : !a.includes('/ws'))
  const target = addr.includes("/p2p/") ? addr : `${addr}/p2p/${info.peerId}`
  const dialer = start(['--transports', proto, '--dial', target, '--ping'])
  await dialer.next()  // its own addresses
  const result = await dialer.next()
  const pinged = result.event === 'connected' ? await dialer.next() : result
  console.log(proto, JSON.stringify(result), JSON.stringify(pinged))
  if (result.event !== 'connected' || pinged.event !== 'ping') failed = true
  dialer.child.kill('SIGTERM')
  await once(dialer.child, 'exit')
}
listener.child.kill('SIGTERM')
await once(listener.child, 'exit')
clearTimeout(timer)
process.exit(failed ? 1 : 0)
