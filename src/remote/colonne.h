#pragma once
// Le colonne dei due pannelli di file, definite una volta sola: stesse colonne,
// stesso ordine, stessa larghezza a sinistra e a destra, così un file alla
// stessa altezza mostra a colpo d'occhio le differenze di permessi e proprietario.
#include <string>
#include <vector>

#include "remote/voce.h"  // modo_ottale

namespace ormeggio::colonne {

// Le colonne dei dati, in ordine; la colonna "#0" tiene il nome.
inline const std::vector<std::string> COLONNE = {"tipo", "permessi", "proprietario",
                                                 "dimensione", "modificato"};

inline constexpr int _MIN_PROPRIETARIO = 170;
inline constexpr int _MAX_PROPRIETARIO = 320;

// Intestazioni, larghezze e allineamenti; registra l'albero per adatta().
void configura(const std::string& tree);

// Il testo dell'intestazione di una colonna ("#0" per il nome), tradotto.
std::string intestazione(const std::string& id);

// I cinque testi già pronti nell'ordine di COLONNE.
std::vector<std::string> valori(const std::string& tipo, const std::string& modo,
                                const std::string& proprietario, const std::string& dimensione,
                                const std::string& modificato);

// Porta la colonna "proprietario" di tutti gli alberi registrati e ancora vivi
// alla larghezza del proprietario più lungo mostrato, misurato con il carattere vero.
void adatta();

// Su alberi più stretti delle misure di base (finestra piccola, DPI alti) le colonne
// dei dati scendono a quanto chiedono intestazione e contenuto, così nome, dimensione
// e data restano in vista; con spazio tornano alle misure di base. Si rifà da sé
// quando un albero cambia misura; non quando l'utente ha scelto le larghezze a mano.
void adatta_alla_larghezza();
void larghezze_manuali(bool si);
// La larghezza che un albero chiede con le colonne compatte e il nome al minimo.
int larghezza_compatta();
bool larghezze_manuali();

// Gli alberi registrati (dopo l'ultima potatura): per le prove.
const std::vector<std::string>& _registrati();

}  // namespace ormeggio::colonne
