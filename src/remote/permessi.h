#pragma once
// Permessi e proprietà sul server: la fotografia dei permessi prima di un
// cambio, il cambio (chmod/chown, con sudo se la sessione lo usa) e il ripristino
// della fotografia a gruppi di percorsi con lo stesso modo. Tutto da thread di lavoro.
#include <optional>
#include <string>
#include <vector>

#include "remote/remoto.h"

namespace ormeggio::permessi {

inline constexpr unsigned _MODI_PERICOLOSI[] = {0777, 0666, 0776, 0766};
inline constexpr size_t _MAX_PERCORSI_PER_COMANDO = 200;
inline constexpr const char* PROPRIETARIO_GRUPPO_DEFAULT = "www-data:www-data";

using Fotografia = Remoto::Fotografia;

bool pericoloso(unsigned modo);
// Il modo in ottale senza prefisso né zeri davanti: 0755 -> "755", 040 -> "40".
std::string testo_modo(unsigned modo);

// La voce stessa, senza scendere; vuota se il canale non risponde.
Fotografia _permessi_di(Remoto& r, const std::string& percorso);
// L'albero con un solo find; assente se il comando fallisce.
std::optional<Fotografia> _cammina_permessi_find(Remoto& r, const std::string& percorso);
// L'albero voce per voce con il canale SFTP (identità del solo tipo); gli errori
// passano al chiamante.
Fotografia _cammina_permessi_sftp(Remoto& r, const std::string& percorso);
// find, e SFTP solo senza sudo; eccezione se nessuno dei due va.
Fotografia _cammina_permessi(Remoto& r, const std::string& percorso);

// I lavori: restituiscono gli errori, una riga ciascuno. Ogni voce cambia solo se
// è ancora quella elencata (la sua identità); una scambiata nel frattempo è un
// errore e non si tocca, né lei né ciò che contiene. Con un lavoro contano le
// voci e si possono annullare fra una voce e l'altra: le voci già cambiate restano
// cambiate, e la fotografia di prima resta per il ripristino.
std::vector<std::string> esegui_chmod(Remoto& r, const std::vector<VoceScelta>& voci,
                                      unsigned modo, bool ricorsivo = true,
                                      Lavoro* lavoro = nullptr);
std::vector<std::string> esegui_chown(Remoto& r, const std::vector<VoceScelta>& voci,
                                      const std::string& proprietario, Lavoro* lavoro = nullptr);
std::vector<std::string> ripristina(Remoto& r, Lavoro* lavoro = nullptr);

}  // namespace ormeggio::permessi
