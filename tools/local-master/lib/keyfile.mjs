// Persistent node key: a protobuf-encoded libp2p private key in a file only the
// owner can read, so a restarted peer keeps its peer id.
import { chmod, mkdir, readFile, writeFile } from 'node:fs/promises'
import { dirname } from 'node:path'
import { generateKeyPair, privateKeyFromProtobuf, privateKeyToProtobuf } from '@libp2p/crypto/keys'

export async function loadOrCreateKey (path) {
  if (path == null) return { privateKey: await generateKeyPair('Ed25519'), created: true }
  let bytes
  try {
    bytes = await readFile(path)
  } catch (err) {
    if (err.code !== 'ENOENT') throw new Error(`read key file ${path}: ${err.message}`)
  }
  if (bytes != null) {
    try {
      return { privateKey: privateKeyFromProtobuf(bytes), created: false }
    } catch (err) {
      throw new Error(`decode key file ${path}: ${err.message}`)
    }
  }
  const privateKey = await generateKeyPair('Ed25519')
  await mkdir(dirname(path), { recursive: true })
  await writeFile(path, privateKeyToProtobuf(privateKey), { mode: 0o600, flag: 'wx' })
  await chmod(path, 0o600)
  return { privateKey, created: true }
}
