// The option listing as operators see it, written out by hand so that the
// tests compare the program's output with an independent copy.
#pragma once

#include <string>

namespace de::test {

// quotedState is the state default as shown, quotes and escapes included.
inline std::string expectedListing(const std::string& program, const std::string& quotedState) {
  return "Usage of " + program +
         ":\n"
         "  -config string\n"
         "    \tarquivo JSON com server e sources (várias fontes/clientes)\n"
         "  -enforce\n"
         "    \texecuta as ações de resposta de verdade (sem isso, só simula)\n"
         "  -insecure\n"
         "    \taceita certificado HTTPS autoassinado\n"
         "  -interval float\n"
         "    \tsegundos entre os ciclos de coleta (default 5)\n"
         "  -listen string\n"
         "    \tmodo relay: endereço onde escuta os agentes locais (ex.: :8787) (default "
         "\":8787\")\n"
         "  -once\n"
         "    \troda um ciclo e sai (teste)\n"
         "  -path string\n"
         "    \tglob dos arquivos de alerta\n"
         "  -relay\n"
         "    \tmodo gateway: recebe dos agentes locais e encaminha pro servidor central\n"
         "  -server string\n"
         "    \tURL do Nydo EDR\n"
         "  -start string\n"
         "    \tbegin (histórico) ou end (só novos) (default \"begin\")\n"
         "  -state string\n"
         "    \tpasta de estado (chave, offset, blocklist) (default " +
         quotedState +
         ")\n"
         "  -token string\n"
         "    \ttoken de instalação do cliente (nydo_...)\n"
         "  -vendor string\n"
         "    \trustinel ou wazuh (default \"rustinel\")\n";
}

}  // namespace de::test
