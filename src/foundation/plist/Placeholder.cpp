// Replaced as this layer's code lands.
namespace qb::placeholder_foundation_plist {
int placeholder();
int placeholder() { return 0; }
}
