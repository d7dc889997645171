#pragma once
// Tipi condivisi dal confronto: mappe delle dimensioni e delle impronte,
// avvisi, record delle differenze, avanzamento ed errore del server.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ormeggio {

// Una lista di modelli di esclusione, nell'ordine dell'utente.
using Modelli = std::vector<std::string>;

// Percorso relativo -> dimensione in byte. Ordinata: l'ordine di visita delle
// mappe (e quindi dei file dubbi passati alle impronte) è deterministico.
using MappaDimensioni = std::map<std::string, uint64_t>;

// Percorso relativo -> MD5 in 32 cifre esadecimali minuscole.
using MappaHash = std::map<std::string, std::string>;

// Percorso relativo -> ultima modifica, in secondi dall'epoca.
using MappaTempi = std::map<std::string, int64_t>;

// Un file che non si è potuto esaminare o leggere.
struct Avviso {
    std::string percorso;
    std::string motivo;
    bool operator==(const Avviso&) const = default;
};

// Un file nuovo o diverso sul primo lato rispetto al secondo.
struct Differenza {
    std::string percorso;
    std::string stato;  // "nuovo" o "modificato"
    uint64_t dimensione = 0;
    // Come l'analisi ha visto i due lati (assente: il file lì non c'è, o non si sa);
    // impronta_remota è l'MD5 del file sul server, se l'analisi l'ha calcolato.
    std::optional<uint64_t> dimensione_locale = {}, dimensione_remota = {};
    std::optional<int64_t> modifica_locale = {}, modifica_remota = {};
    std::string impronta_remota = {};
    bool operator==(const Differenza&) const = default;
};

// Riceve un testo già tradotto.
using Avanzamento = std::function<void(const std::string&)>;

// Il server non si è potuto leggere durante un'analisi; il messaggio è per l'utente.
class ErroreRemoto : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace ormeggio
